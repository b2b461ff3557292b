(module
  (memory 2)
  (global (export "A") i32 (i32.const 0))
  (func $setup)
  (start $setup))
