;; Imports a service the host does not have.
(module
  (import "env" "print" (func (param i32)))
  (memory 2)
  (global (export "A") i32 (i32.const 0)))
