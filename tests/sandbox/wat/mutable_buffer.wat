(module
  (memory 2)
  (global (export "A") (mut i32) (i32.const 0)))
