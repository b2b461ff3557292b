;; Expects the host to provide its memory.
(module
  (import "env" "memory" (memory 2))
  (global (export "A") i32 (i32.const 0)))
