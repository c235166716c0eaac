;; Has memory and an entry point but no "alloc".
(module
  (memory (export "memory") 1)
  (func (export "run") (param i32 i32) (result i32) (i32.const 0)))
