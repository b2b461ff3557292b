;; Changes its table, which rollback would not undo.
(module
  (memory 2)
  (global (export "A") i32 (i32.const 0))
  (table 2 funcref)
  (func $target)
  (elem declare func $target)
  (func (export "swap") (param i32) (result i32)
    (table.set 0 (i32.const 0) (ref.func $target))
    (i32.const 0)))
