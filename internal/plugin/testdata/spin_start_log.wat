;; The start section logs "starting", then never returns.
(module
  (import "env" "log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "starting")
  (func $spin
    (call $log (i32.const 0) (i32.const 8))
    (loop $forever (br $forever)))
  (start $spin)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "run") (param i32 i32) (result i32) (i32.const 0)))
