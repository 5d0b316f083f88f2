(MSG, Stop! Ø 6)
error:22
