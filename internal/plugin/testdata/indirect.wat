;; Function indices in every place a module names them: direct calls, a
;; table filled by an element segment (an imported function among them),
;; a function reference in a global, the start function and exports.
;; "run" returns five little-endian i32: 10, 25, 7, 36, 42.
(module
  (type $un (func (param i32) (result i32)))
  (import "wasi_snapshot_preview1" "sched_yield" (func $yield (result i32)))
  (table 4 funcref)
  (elem (i32.const 0) $double $square $yield)
  (memory (export "memory") 1)
  (global $started (mut i32) (i32.const 0))
  (global $fref funcref (ref.func $square))
  (func $double (param i32) (result i32) (i32.mul (local.get 0) (i32.const 2)))
  (func $square (param i32) (result i32) (i32.mul (local.get 0) (local.get 0)))
  (func $init (global.set $started (i32.const 7)))
  (start $init)
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "run") (param i32 i32) (result i32)
    (i32.store (i32.const 0) (i32.const 20))
    (i32.store (i32.const 4) (call_indirect (type $un) (i32.const 5) (i32.const 0)))
    (i32.store (i32.const 8) (call_indirect (type $un) (i32.const 5) (i32.const 1)))
    (i32.store (i32.const 12) (global.get $started))
    (table.set 0 (i32.const 3) (global.get $fref))
    (i32.store (i32.const 16) (call_indirect (type $un) (i32.const 6) (i32.const 3)))
    (i32.store (i32.const 20) (call $double (i32.const 21)))
    (i32.const 0))
  (export "double" (func $double))
  (export "yield" (func $yield)))
