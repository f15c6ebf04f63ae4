"""Demo models: each module offers `build_problem()` (a `formara.Problem`) and `instance_data()` (its data)."""

EXAMPLES = ("tsp", "knapsack", "graph_coloring", "integer_bounds", "custom_penalty")
