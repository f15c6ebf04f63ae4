"""Small utilities shared by the transpiler's modules."""
