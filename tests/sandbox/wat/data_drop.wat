(module
  (memory 2)
  (global (export "A") i32 (i32.const 0))
  (data $passive "abc")
  (func (export "forget") (param i32) (result i32)
    (data.drop $passive)
    (i32.const 0)))
