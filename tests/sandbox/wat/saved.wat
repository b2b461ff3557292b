;; Data segments for loading a saved contract back (commit_test.cpp): an active segment, which
;; instantiation writes and then drops, and a passive one, which stays for `memory.init`. The
;; argument, when there is one, is a u32 at A = 0; each export answers through the buffer.
(module
  (memory 2)
  (global (export "A") i32 (i32.const 0))
  (data (i32.const 70000) "active data")
  (data $passive "passive data")

  ;; memory.init from the active segment: its length (0 once dropped) must cover n bytes.
  (func (export "init_active") (param $len i32) (result i32)
    (memory.init 0 (i32.const 100) (i32.const 0) (i32.load (i32.const 0)))
    (i32.const 0))

  ;; memory.init of n bytes from the passive segment to 200.
  (func (export "init_passive") (param $len i32) (result i32)
    (memory.init $passive (i32.const 200) (i32.const 0) (i32.load (i32.const 0)))
    (i32.const 0))

  ;; The 8 bytes at 70000 into the buffer.
  (func (export "read") (param $len i32) (result i32)
    (i64.store (i32.const 0) (i64.load (i32.const 70000)))
    (i32.const 8)))
