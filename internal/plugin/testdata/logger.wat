;; "run" passes its input to env.log and returns nothing.
(module
  (import "env" "log" (func $log (param i32 i32)))
  (memory (export "memory") 1)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "run") (param $p i32) (param $n i32)
    (call $log (local.get $p) (local.get $n))
    (call $log (i32.const 65530) (i32.const 100))))
