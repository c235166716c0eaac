;; "exact" returns 1,048,576 bytes of "a", "over" one byte more.
(module
  (memory (export "memory") 17)
  (func (export "alloc") (param i32) (result i32) (i32.const 0))
  (func $fill (param $n i32) (result i32)
    (i32.store (i32.const 16) (local.get $n))
    (memory.fill (i32.const 20) (i32.const 97) (local.get $n))
    (i32.const 16))
  (func (export "exact") (param i32 i32) (result i32) (call $fill (i32.const 1048576)))
  (func (export "over") (param i32 i32) (result i32) (call $fill (i32.const 1048577))))
