;; A contract that exercises every host service on request. Layout of its memory:
;;   [1024, 66560)    the buffer A
;;   [70000, 70100)   scratch: callee id and name for `c`, topic for `emit`
;;   131072           a u32 counting the calls made through `call`
;;   140000           what `caller` answered to `init`
;; Most exports take their instructions from the argument; see each one.
(module
  (import "env" "caller" (func $caller (result i32)))
  (import "env" "callstack" (func $callstack (result i32)))
  (import "env" "c" (func $c (param i32 i32 i32 i32 i64) (result i32)))
  (import "env" "emit" (func $emit (param i32 i32 i32)))
  (import "env" "panic" (func $panic (param i32)))
  (memory (export "memory") 3)
  (global $A (export "A") i32 (i32.const 1024))
  (global $sp (mut i32) (i32.const 196608))
  (data (i32.const 0) "probe")
  (data (i32.const 70032) "recurse")

  ;; Panics with the message "boom".
  (func $fail
    (i32.store (global.get $A) (i32.const 0x6d6f6f62))
    (call $panic (i32.const 4)))

  ;; Argument [u32 offset][bytes]: copies the bytes to the offset.
  (func $write (param $len i32)
    (memory.copy (i32.load (global.get $A))
                 (i32.add (global.get $A) (i32.const 4))
                 (i32.sub (local.get $len) (i32.const 4))))

  ;; Argument [u32 pages]: grows memory; returns the previous size in pages or -1.
  (func $grow (result i32)
    (memory.grow (i32.load (global.get $A))))

  ;; Argument [32-byte target][u32 name length][name][u64 gas][callee argument]: calls the
  ;; target and returns [i32 code][the first k bytes of the buffer], k being the result length
  ;; (code >= 0) or the Panic record's length (code -1), at most 65532. Counts its calls first.
  (func $forward (param $len i32) (result i32)
    (local $name_len i32) (local $arg_at i32) (local $arg_len i32) (local $gas i64)
    (local $r i32) (local $k i32)
    (i32.store (i32.const 131072) (i32.add (i32.load (i32.const 131072)) (i32.const 1)))
    (local.set $name_len (i32.load offset=32 (global.get $A)))
    (memory.copy (i32.const 70000) (global.get $A) (i32.const 32))
    (memory.copy (i32.const 70036) (i32.add (global.get $A) (i32.const 36)) (local.get $name_len))
    (local.set $arg_at (i32.add (global.get $A) (i32.add (i32.const 44) (local.get $name_len))))
    (local.set $arg_len (i32.sub (local.get $len) (i32.add (i32.const 44) (local.get $name_len))))
    (local.set $gas (i64.load (i32.sub (local.get $arg_at) (i32.const 8))))
    (memory.copy (global.get $A) (local.get $arg_at) (local.get $arg_len))
    (local.set $r (call $c (i32.const 70000) (i32.const 70036) (local.get $name_len)
                           (local.get $arg_len) (local.get $gas)))
    (if (i32.ge_s (local.get $r) (i32.const 0)) (then (local.set $k (local.get $r))))
    (if (i32.eq (local.get $r) (i32.const -1))
      (then (local.set $k (i32.add (i32.const 4) (i32.load (global.get $A))))))
    (if (i32.gt_u (local.get $k) (i32.const 65532)) (then (local.set $k (i32.const 65532))))
    (memory.copy (i32.add (global.get $A) (i32.const 4)) (global.get $A) (local.get $k))
    (i32.store (global.get $A) (local.get $r))
    (i32.add (local.get $k) (i32.const 4)))

  ;; Argument [u32 topic length][topic][payload]: emits the payload under the topic.
  (func $emit_argument (param $len i32)
    (local $topic_len i32) (local $payload_len i32)
    (local.set $topic_len (i32.load (global.get $A)))
    (local.set $payload_len (i32.sub (local.get $len) (i32.add (i32.const 4) (local.get $topic_len))))
    (memory.copy (i32.const 70000) (i32.add (global.get $A) (i32.const 4)) (local.get $topic_len))
    (memory.copy (global.get $A)
                 (i32.add (global.get $A) (i32.add (i32.const 4) (local.get $topic_len)))
                 (local.get $payload_len))
    (call $emit (i32.const 70000) (local.get $topic_len) (local.get $payload_len)))

  (func (export "echo") (param $len i32) (result i32) (local.get $len))

  ;; Returns the argument length as a u32.
  (func (export "length") (param $len i32) (result i32)
    (i32.store (global.get $A) (local.get $len))
    (i32.const 4))

  (func (export "write") (param $len i32) (result i32)
    (call $write (local.get $len))
    (i32.const 0))

  (func (export "write_then_panic") (param $len i32) (result i32)
    (call $write (local.get $len))
    (call $fail)
    (unreachable))

  ;; Writes, moves the stack pointer as a compiled function would, then traps.
  (func (export "write_then_trap") (param $len i32) (result i32)
    (call $write (local.get $len))
    (global.set $sp (i32.sub (global.get $sp) (i32.const 64)))
    (unreachable))

  (func (export "write_then_burn") (param $len i32) (result i32)
    (call $write (local.get $len))
    (global.set $sp (i32.sub (global.get $sp) (i32.const 64)))
    (loop $forever (br $forever))
    (unreachable))

  ;; A successful change of a global.
  (func (export "move_sp") (param $len i32) (result i32)
    (global.set $sp (i32.sub (global.get $sp) (i32.const 16)))
    (i32.const 0))

  (func (export "grow") (param $len i32) (result i32)
    (i32.store (global.get $A) (call $grow))
    (i32.const 4))

  ;; Grows, writes into the last word of the grown memory, then panics.
  (func (export "grow_then_panic") (param $len i32) (result i32)
    (drop (call $grow))
    (i32.store (i32.sub (i32.mul (memory.size) (i32.const 65536)) (i32.const 4)) (i32.const 7))
    (call $fail)
    (unreachable))

  ;; Argument [u32 first offset][u32 count]: adds 1 to one byte in each of `count` pages.
  (func $touch (export "touch") (param $len i32) (result i32)
    (local $at i32) (local $n i32)
    (local.set $at (i32.load (global.get $A)))
    (local.set $n (i32.load offset=4 (global.get $A)))
    (block $done
      (loop $next
        (br_if $done (i32.eqz (local.get $n)))
        (i32.store8 (local.get $at) (i32.add (i32.load8_u (local.get $at)) (i32.const 1)))
        (local.set $at (i32.add (local.get $at) (i32.const 4096)))
        (local.set $n (i32.sub (local.get $n) (i32.const 1)))
        (br $next)))
    (i32.const 0))

  (func (export "touch_then_panic") (param $len i32) (result i32)
    (drop (call $touch (local.get $len)))
    (call $fail)
    (unreachable))

  ;; Returns [i32 what `caller` returned][the 32-byte id when it is not 0].
  (func (export "who") (param $len i32) (result i32)
    (local $r i32)
    (local.set $r (call $caller))
    (memory.copy (i32.add (global.get $A) (i32.const 4)) (global.get $A) (i32.const 32))
    (i32.store (global.get $A) (local.get $r))
    (select (i32.const 36) (i32.const 4) (local.get $r)))

  ;; Returns [i32 n][the n call-stack entries].
  (func (export "stack") (param $len i32) (result i32)
    (local $n i32)
    (local.set $n (call $callstack))
    (memory.copy (i32.add (global.get $A) (i32.const 4)) (global.get $A) (i32.mul (local.get $n) (i32.const 32)))
    (i32.store (global.get $A) (local.get $n))
    (i32.add (i32.const 4) (i32.mul (local.get $n) (i32.const 32))))

  (func (export "call") (param $len i32) (result i32)
    (call $forward (local.get $len)))

  (func (export "call_then_panic") (param $len i32) (result i32)
    (drop (call $forward (local.get $len)))
    (call $fail)
    (unreachable))

  (func (export "emit") (param $len i32) (result i32)
    (call $emit_argument (local.get $len))
    (i32.const 0))

  (func (export "emit_then_panic") (param $len i32) (result i32)
    (call $emit_argument (local.get $len))
    (call $fail)
    (unreachable))

  ;; The argument is the message.
  (func (export "panic_with") (param $len i32) (result i32)
    (call $panic (local.get $len))
    (unreachable))

  (func (export "bad_length") (param $len i32) (result i32)
    (i32.const 65537))

  ;; Argument [32-byte id of this contract]: calls its own `recurse` until a call fails.
  ;; Returns [u32 levels below this one that succeeded][i32 code of the call that failed].
  (func (export "recurse") (param $len i32) (result i32)
    (local $r i32)
    (memory.copy (i32.const 70000) (global.get $A) (i32.const 32))
    (local.set $r (call $c (i32.const 70000) (i32.const 70032) (i32.const 7) (i32.const 32) (i64.const 0)))
    (if (i32.lt_s (local.get $r) (i32.const 0))
      (then
        (i32.store (global.get $A) (i32.const 0))
        (i32.store offset=4 (global.get $A) (local.get $r)))
      (else
        (i32.store (global.get $A) (i32.add (i32.load (global.get $A)) (i32.const 1)))))
    (i32.const 8))

  ;; Deployment: argument [u32 offset][bytes] as for `write`; an empty argument panics. Keeps
  ;; what `caller` answered at 140000 (and the id at 140004).
  (func (export "init") (param $len i32) (result i32)
    (if (i32.eqz (local.get $len)) (then (call $fail)))
    (call $write (local.get $len))
    (i32.store (i32.const 140000) (call $caller))
    (memory.copy (i32.const 140004) (global.get $A) (i32.const 32))
    (i32.const 0))

  ;; Recurses inside the interpreter until its call stack runs out.
  (func $deep (export "deep") (param $len i32) (result i32)
    (i32.add (call $deep (local.get $len)) (i32.const 1)))

  ;; Argument [u32 n]: recurses n levels below the export inside the module, then returns 0
  ;; (n + 2 wasm frames in all).
  (func $descend (param $n i32) (result i32)
    (if (result i32) (i32.eqz (local.get $n))
      (then (i32.const 0))
      (else (call $descend (i32.sub (local.get $n) (i32.const 1))))))
  (func (export "descend") (param $len i32) (result i32)
    (drop (call $descend (i32.load (global.get $A))))
    (i32.const 0))

  ;; Not callable by the host: wrong signature.
  (func (export "two_params") (param i32 i32) (result i32) (i32.const 0))
)
