;; "sleep" logs "sleeping", then waits a minute in WASI's poll_oneoff (one
;; relative clock subscription); it returns empty output once the wait ends.
(module
  (import "env" "log" (func $log (param i32 i32)))
  (import "wasi_snapshot_preview1" "poll_oneoff" (func $poll (param i32 i32 i32 i32) (result i32)))
  (memory (export "memory") 1)
  (data (i32.const 0) "sleeping")
  (func (export "alloc") (param i32) (result i32) (i32.const 1024))
  (func (export "sleep") (param i32 i32) (result i32)
    (call $log (i32.const 0) (i32.const 8))
    (i64.store (i32.const 400) (i64.const 1))
    (i32.store8 (i32.const 408) (i32.const 0))
    (i32.store (i32.const 416) (i32.const 1))
    (i64.store (i32.const 424) (i64.const 60000000000))
    (i64.store (i32.const 432) (i64.const 0))
    (i32.store16 (i32.const 440) (i32.const 0))
    (drop (call $poll (i32.const 400) (i32.const 500) (i32.const 1) (i32.const 560)))
    (i32.store (i32.const 600) (i32.const 0))
    (i32.const 600)))
