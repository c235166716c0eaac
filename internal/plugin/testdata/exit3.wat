;; "_start" exits with 3.
(module
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "_start") (call $exit (i32.const 3)))
  (func (export "run") (param i32 i32) (result i32) (i32.const 0)))
