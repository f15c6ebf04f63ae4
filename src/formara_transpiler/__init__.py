"""formara_transpiler: compiles formara models into polynomials over variable ids and
solver inputs, and decodes solver answers into evaluated sample sets."""
