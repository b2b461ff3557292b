;; Has memory but does not say where its buffer is.
(module
  (memory 2)
  (func (export "echo") (param i32) (result i32) (local.get 0)))
