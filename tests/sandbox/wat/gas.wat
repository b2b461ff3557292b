;; Functions with hand-counted instruction costs (see gas_test.cpp). The argument, when there
;; is one, is a u32 at A = 0. No imports except `caller`, for the price of a host service.
(module
  (import "env" "caller" (func $caller (result i32)))
  (memory 2)
  (global (export "A") i32 (i32.const 0))

  ;; 1 instruction.
  (func (export "one") (param $len i32) (result i32)
    (local.get $len))

  ;; Loops n times: 9 + 8 n instructions, and one declared local.
  (func (export "spin") (param $len i32) (result i32)
    (local $n i32)
    (local.set $n (i32.load (i32.const 0)))
    (block $done
      (loop $next
        (br_if $done (i32.eqz (local.get $n)))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $next)))
    (i32.const 0))

  ;; Flag 0: 6 instructions (else arm); otherwise 4 (then arm).
  (func (export "branch") (param $len i32) (result i32)
    (if (result i32) (i32.load (i32.const 0))
      (then (i32.const 1))
      (else (i32.add (i32.const 2) (i32.const 3)))))

  ;; Index 0 or 1: 8 instructions; any other: 7.
  (func (export "table") (param $len i32) (result i32)
    (block $b2
      (block $b1
        (block $b0
          (br_table $b0 $b1 $b2 (i32.load (i32.const 0))))
        (return (i32.const 10)))
      (return (i32.const 11)))
    (i32.const 12))

  ;; 5 instructions plus memory.fill of n bytes.
  (func (export "fill") (param $len i32) (result i32)
    (memory.fill (i32.const 8) (i32.const 0) (i32.load (i32.const 0)))
    (i32.const 0))

  ;; 5 instructions plus memory.copy of n bytes.
  (func (export "copy") (param $len i32) (result i32)
    (memory.copy (i32.const 4096) (i32.const 8) (i32.load (i32.const 0)))
    (i32.const 0))

  ;; 1 instruction plus the host's price for `caller`.
  (func (export "ask") (param $len i32) (result i32)
    (call $caller))

  ;; A call to an internal function: 3 instructions here, 3 in the callee.
  (func $inner (result i32)
    (i32.add (i32.const 1) (i32.const 2)))
  (func (export "nested") (param $len i32) (result i32)
    (drop (call $inner))
    (i32.const 0))
)
