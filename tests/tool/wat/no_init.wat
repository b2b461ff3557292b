;; A module the sandbox loads that has no `init` (and answers `active_stake` with 0).
(module
  (memory (export "memory") 2)
  (global $A (export "A") i32 (i32.const 1024))
  (func (export "active_stake") (param i32) (result i32) (i32.const 0)))
