"""Graph colouring: give every vertex one of K colours, and as few edges as possible the same colour at both ends.

The graph is a jagged adjacency list: row v lists the neighbours of vertex v.
"""

import formara as fm


def build_problem() -> fm.Problem:
    """Count monochromatic edges over a jagged adjacency list; each vertex takes exactly one colour."""
    adj = fm.Placeholder("adj", ndim=2)
    num_colors = fm.Placeholder("K")
    num_vertices = adj.len_at(0)
    x = fm.BinaryVar("x", shape=(num_vertices, num_colors))
    v = fm.Element("v", belong_to=num_vertices)
    u = fm.Element("u", belong_to=adj[v])  # runs over the neighbours of v
    k = fm.Element("k", belong_to=num_colors)

    problem = fm.Problem("graph_coloring")
    problem += fm.sum([v, (u, u > v), k], x[v, k] * x[u, k])
    problem += fm.Constraint("one_color", fm.sum(k, x[v, k]) == 1, forall=[v])
    return problem


def instance_data() -> dict:
    """A 5-cycle with one chord (0-2): vertex degrees differ, so the rows have different lengths."""
    return {"adj": [[1, 4, 2], [0, 2], [1, 3, 0], [2, 4], [3, 0]], "K": 3}
