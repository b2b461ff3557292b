;; A module whose `set_active_stake` panics with a message made to steer a terminal: an OSC
;; sequence that would set the window title, a NUL, a newline with a line of its own, a byte
;; that is not UTF-8. Its `active_stake` answers 0 (an empty result).
(module
  (import "env" "panic" (func $panic (param i32)))
  (memory (export "memory") 2)
  (global $A (export "A") i32 (i32.const 1024))
  (data (i32.const 4096) "\1b]0;owned\07\00\0a  saved     call #99\ff")
  (func (export "set_active_stake") (param i32) (result i32)
    (memory.copy (global.get $A) (i32.const 4096) (i32.const 33))
    (call $panic (i32.const 33))
    (i32.const 0))
  (func (export "active_stake") (param i32) (result i32) (i32.const 0)))
