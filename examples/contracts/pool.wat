;; A pool contract in its smallest form, driving the registry from wasm: `forward` hands its
;; argument (an archived u64, 8 bytes little-endian) to the registry's `set_active_stake`.
;; On success it emits "forwarded" with the argument and answers nothing; a refusal of the
;; registry aborts the pool's call with the registry's own message, so nothing of it stays.
;;
;;   tarvik deploy --contract pool=build/examples/pool.wasm
;;   tarvik call forward --to pool --hex 0500000000000000 --as external
;;   tarvik query active_stake                                    # 5
(module
  (import "env" "c" (func $c (param i32 i32 i32 i32 i64) (result i32)))
  (import "env" "emit" (func $emit (param i32 i32 i32)))
  (import "env" "panic" (func $panic (param i32)))
  (memory (export "memory") 2)
  ;; The buffer every host service reads from and writes to: [1024, 66560).
  (global $A (export "A") i32 (i32.const 1024))
  ;; The registry's id as `tarvik deploy` gives it (its name, zero-padded), the export, the topic.
  (data (i32.const 0) "substrate")
  (data (i32.const 32) "set_active_stake")
  (data (i32.const 48) "forwarded")

  (func (export "forward") (param $len i32) (result i32)
    (local $code i32) (local $message i32)
    ;; `c` overwrites the buffer with the registry's answer: keep the argument for the event.
    (memory.copy (i32.const 66560) (global.get $A) (local.get $len))
    ;; The argument is in the buffer already, where `c` takes the callee's argument from.
    (local.set $code
      (call $c (i32.const 0) (i32.const 32) (i32.const 16) (local.get $len) (i64.const 0)))
    ;; A refusal leaves [u32 length][message] in the buffer: abort with that message.
    (if (i32.lt_s (local.get $code) (i32.const 0))
      (then
        (local.set $message (i32.load (global.get $A)))
        (memory.copy (global.get $A) (i32.add (global.get $A) (i32.const 4)) (local.get $message))
        (call $panic (local.get $message))
        (unreachable)))
    (memory.copy (global.get $A) (i32.const 66560) (local.get $len))
    (call $emit (i32.const 48) (i32.const 9) (local.get $len))
    (i32.const 0)))
