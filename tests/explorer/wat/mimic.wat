;; A contract that emits its argument as an event under the registry's topic
;; "operator_lifecycle": what it says is its own, however much it looks like the registry's.
(module
  (import "env" "emit" (func $emit (param i32 i32 i32)))
  (memory (export "memory") 2)
  (global $A (export "A") i32 (i32.const 1024))
  (data (i32.const 0) "operator_lifecycle")
  (func (export "mimic") (param $len i32) (result i32)
    (call $emit (i32.const 0) (i32.const 18) (local.get $len))
    (i32.const 0)))
