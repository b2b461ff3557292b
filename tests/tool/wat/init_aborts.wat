;; A module whose `init` panics with "boom".
(module
  (import "env" "panic" (func $panic (param i32)))
  (memory (export "memory") 2)
  (global $A (export "A") i32 (i32.const 1024))
  (func (export "init") (param i32) (result i32)
    (i32.store (global.get $A) (i32.const 0x6d6f6f62))
    (call $panic (i32.const 4))
    (i32.const 0)))
