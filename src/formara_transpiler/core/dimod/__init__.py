"""The constrained-quadratic backend: compiled instances as dimod constrained quadratic
models, and the solvers' sample sets decoded back."""
