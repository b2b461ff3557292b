;; A pool contract for the tool's tests: each export calls the registry (id "substrate",
;; zero-padded) and then does what its name says. Every export first counts itself at 70000,
;; so that a rolled-back call shows in the pool's own memory too.
;;   forward                 set_active_stake with the argument; answers [i32 code][answer]:
;;                           the registry's result, or its refusal's [u32 length][message]
;;   forward_then_abort      the same call, then a panic of its own
;;   forward_then_trap       the same call, then `unreachable`
;;   forward_then_loop       the same call, then a loop without end
;;   forward_then_recurse    the same call, then a recursion without end
;;   call_missing            an export the registry does not have; answers like forward
;;   pass_garbage            set_active_stake with three bytes that archive nothing
(module
  (import "env" "c" (func $c (param i32 i32 i32 i32 i64) (result i32)))
  (import "env" "panic" (func $panic (param i32)))
  (memory (export "memory") 2)
  (global $A (export "A") i32 (i32.const 1024))
  (data (i32.const 0) "substrate")
  (data (i32.const 32) "set_active_stake")
  (data (i32.const 48) "no_such_export")
  (data (i32.const 64) "the pool gave up")

  (func $count
    (i32.store (i32.const 70000) (i32.add (i32.load (i32.const 70000)) (i32.const 1))))

  ;; Calls the registry's export named at `name` with the `len` argument bytes in the buffer.
  (func $registry (param $name i32) (param $name_len i32) (param $len i32) (result i32)
    (call $c (i32.const 0) (local.get $name) (local.get $name_len) (local.get $len) (i64.const 0)))

  ;; [i32 code][what `c` left in the buffer], as the export's result.
  (func $answer (param $code i32) (result i32)
    (local $k i32)
    (if (i32.ge_s (local.get $code) (i32.const 0)) (then (local.set $k (local.get $code))))
    (if (i32.eq (local.get $code) (i32.const -1))
      (then (local.set $k (i32.add (i32.const 4) (i32.load (global.get $A))))))
    (memory.copy (i32.add (global.get $A) (i32.const 4)) (global.get $A) (local.get $k))
    (i32.store (global.get $A) (local.get $code))
    (i32.add (local.get $k) (i32.const 4)))

  (func $set_active_stake (param $len i32) (result i32)
    (call $count)
    (call $registry (i32.const 32) (i32.const 16) (local.get $len)))

  (func $deeper (param $n i32) (result i32)
    (call $deeper (i32.add (local.get $n) (i32.const 1))))

  (func (export "forward") (param $len i32) (result i32)
    (call $answer (call $set_active_stake (local.get $len))))

  (func (export "forward_then_abort") (param $len i32) (result i32)
    (drop (call $set_active_stake (local.get $len)))
    (memory.copy (global.get $A) (i32.const 64) (i32.const 16))
    (call $panic (i32.const 16))
    (i32.const 0))

  (func (export "forward_then_trap") (param $len i32) (result i32)
    (drop (call $set_active_stake (local.get $len)))
    (unreachable))

  (func (export "forward_then_loop") (param $len i32) (result i32)
    (drop (call $set_active_stake (local.get $len)))
    (loop $forever (br $forever))
    (i32.const 0))

  (func (export "forward_then_recurse") (param $len i32) (result i32)
    (drop (call $set_active_stake (local.get $len)))
    (call $deeper (i32.const 0)))

  (func (export "call_missing") (param $len i32) (result i32)
    (call $count)
    (call $answer (call $registry (i32.const 48) (i32.const 14) (local.get $len))))

  (func (export "pass_garbage") (param $len i32) (result i32)
    (call $count)
    (i32.store8 (global.get $A) (i32.const 0xde))
    (i32.store16 offset=1 (global.get $A) (i32.const 0xefbe))
    (call $answer (call $registry (i32.const 32) (i32.const 16) (i32.const 3)))))
