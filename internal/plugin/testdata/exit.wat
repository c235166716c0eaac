;; "_start" exits with 0; "run" exits with 3, "run0" with 0; "ok" returns "ok".
(module
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "_start") (call $exit (i32.const 0)))
  (func (export "run") (param i32 i32) (result i32) (call $exit (i32.const 3)) (i32.const 0))
  (func (export "run0") (param i32 i32) (result i32) (call $exit (i32.const 0)) (i32.const 0))
  (func (export "ok") (param i32 i32) (result i32)
    (i32.store (i32.const 0) (i32.const 2))
    (i32.store16 (i32.const 4) (i32.const 0x6b6f))
    (i32.const 0)))
