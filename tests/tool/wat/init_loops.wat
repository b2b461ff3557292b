;; A module whose `init` never returns: it runs until its gas limit runs out.
(module
  (memory (export "memory") 2)
  (global $A (export "A") i32 (i32.const 1024))
  (func (export "init") (param i32) (result i32)
    (loop $forever (br $forever))
    (i32.const 0)))
