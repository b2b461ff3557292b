;; Host prices that grow with a length or a count, each export taking its lengths from the
;; argument words (at A = 0) so that its own instructions do not depend on them (gas_test.cpp).
(module
  (import "env" "c" (func $c (param i32 i32 i32 i32 i64) (result i32)))
  (import "env" "emit" (func $emit (param i32 i32 i32)))
  (memory 2)
  (global (export "A") i32 (i32.const 0))

  ;; 3 instructions and 100 declared locals.
  (func (export "hundred_locals") (param $len i32) (result i32)
    (local i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64
           i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64
           i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64
           i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64 i64
           i32 i32 i32 i32 i32 i32 i32 i32 i32 i32 f32 f32 f32 f32 f32 f64 f64 f64 f64 f64)
    (drop (local.get $len))
    (i32.const 0))

  ;; Argument [u32 pages]: memory.grow by that many pages; returns what it returned. 5 instructions.
  (func (export "grow") (param $len i32) (result i32)
    (i32.store (i32.const 0) (memory.grow (i32.load (i32.const 0))))
    (i32.const 4))

  ;; Argument [u32 n][u32 stride]: stores a byte at 65536 + i * stride for i < n; 9 + 13 n instructions.
  (func (export "store_at") (param $len i32) (result i32)
    (local $i i32) (local $n i32) (local $stride i32)
    (local.set $n (i32.load (i32.const 0)))
    (local.set $stride (i32.load (i32.const 4)))
    (block $done
      (loop $next
        (br_if $done (i32.ge_u (local.get $i) (local.get $n)))
        (i32.store8 (i32.add (i32.const 65536) (i32.mul (local.get $i) (local.get $stride))) (i32.const 1))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $next)))
    (i32.const 0))

  ;; Argument [u32 topic length][u32 payload length]: emits them, the topic at 1024.
  (func (export "emit_lengths") (param $len i32) (result i32)
    (call $emit (i32.const 1024) (i32.load (i32.const 0)) (i32.load (i32.const 4)))
    (i32.const 0))

  ;; Argument [u32 name length]: calls a function of that name length (zero bytes, at 2048) of
  ;; the contract whose id is the 32 zero bytes at 8; returns what `c` returned.
  (func (export "call_named") (param $len i32) (result i32)
    (i32.store (i32.const 0)
      (call $c (i32.const 8) (i32.const 2048) (i32.load (i32.const 0)) (i32.const 0) (i64.const 0)))
    (i32.const 4))
)
