;; The buffer would end 100 bytes past the end of memory.
(module
  (memory 1)
  (global (export "A") i32 (i32.const 100)))
