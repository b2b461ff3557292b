(module
  (global (export "A") i32 (i32.const 0))
  (func (export "echo") (param i32) (result i32) (local.get 0)))
