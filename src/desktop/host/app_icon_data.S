/* The window and tray icon: 32 x 32 raw RGBA, drawn by scripts/make-icons.py. */
	.section .rodata.corvane_icon,"a"
	.global corvane_icon_rgba
	.global corvane_icon_rgba_end
	.balign 16
corvane_icon_rgba:
	.incbin "32x32.rgba"
corvane_icon_rgba_end:
	.section .note.GNU-stack,"",@progbits
