;; Imports from a module other than "env", as libc's stdio would.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func (param i32 i32 i32 i32) (result i32)))
  (memory 2)
  (global (export "A") i32 (i32.const 0)))
