;; Imports `caller` with a parameter it does not take.
(module
  (import "env" "caller" (func (param i32) (result i32)))
  (memory 2)
  (global (export "A") i32 (i32.const 0)))
