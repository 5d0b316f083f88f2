// The precompiled headers every test program shares are built beside this empty file.
