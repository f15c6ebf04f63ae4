"""The text forms of formara's nodes as plain recursion, one function per node kind: the oracle
that the randomized comparison in test_text.py holds the library's own walk against."""

import formara as fm
from formara.expression import PREC_ADD, PREC_MUL, PREC_POW, PREC_UNARY, _is_minus_one, _is_negated, _items


def text(node) -> str:
    return _TEXT[_kind(node)](node)


def _kind(node) -> type:
    for cls in type(node).__mro__:
        if cls in _TEXT:
            return cls
    raise TypeError(f"no reference text for {type(node).__name__}")


def _paren(node, level) -> str:
    body = text(node)
    return f"({body})" if node.precedence < level else body


def _product(terms) -> str:
    if not terms:
        return "1"
    out = _paren(terms[0], PREC_MUL)
    for term in terms[1:]:
        if isinstance(term, fm.PowOp) and _is_minus_one(term.exponent):
            out += " / " + _paren(term.base, PREC_UNARY)
        else:
            out += " * " + _paren(term, PREC_UNARY if isinstance(term, fm.MulOp) else PREC_MUL + 1)
    return out


def _sum(node) -> str:
    terms = _items(node)
    if not terms:
        return "0"
    parts = []
    for k, term in enumerate(terms):
        if _is_negated(term):
            rest = _items(term)[1:]
            body = _product(rest) if len(rest) > 1 else _paren(rest[0], PREC_MUL)
            parts.append(("-" if k == 0 else "- ") + body)
        elif type(term) is fm.NumberLit and term.value < 0:
            parts.append(("-" if k == 0 else "- ") + repr(-term.value))
        else:
            parts.append(("" if k == 0 else "+ ") + _paren(term, PREC_ADD))
    return " ".join(parts)


def _mul(node) -> str:
    if _is_negated(node):
        rest = _items(node)[1:]
        return "-" + (_product(rest) if len(rest) > 1 else _paren(rest[0], PREC_UNARY))
    return _product(_items(node))


def _describe(element) -> str:
    return f"{element.name} in {text(element.belong_to)}"


def _reduction(node) -> str:
    head = _describe(node.index)
    if node.condition is not None:
        head += f" if {text(node.condition)}"
    return f"{node._fname}({head}, {text(node.operand)})"


def _logical(node) -> str:
    terms = _items(node)
    return _listed([f"({text(t)})" for t in terms], f" {node._symbol} ") if terms else f"{type(node).__name__}([])"


def _listed(items, sep) -> str:
    """`sep.join(text(t) for t in items)` without a call from C code between two levels: deep trees take
    the recursion on hosts that limit such calls to a fixed count."""
    out = ""
    for k, item in enumerate(items):
        out += (sep if k else "") + (item if type(item) is str else text(item))
    return out


_TEXT = {
    fm.NumberLit: lambda n: repr(n.value),
    fm.AddOp: _sum,
    fm.MulOp: _mul,
    fm.MaxOp: lambda n: f"{n._fname}({_listed(n.terms, ', ')})",
    fm.MinOp: lambda n: f"{n._fname}({_listed(n.terms, ', ')})",
    fm.ModOp: lambda n: f"{_paren(n.left, PREC_MUL)} % {_paren(n.right, PREC_MUL + 1)}",
    fm.PowOp: lambda n: f"{_paren(n.base, PREC_POW + 1)} ** {_paren(n.exponent, PREC_UNARY)}",
    fm.SumOp: _reduction,
    fm.ProdOp: _reduction,
    fm.Placeholder: lambda n: n.name,
    fm.Element: lambda n: n.name,
    fm.BinaryVar: lambda n: n.name,
    fm.IntegerVar: lambda n: n.name,
    fm.ContinuousVar: lambda n: n.name,
    fm.Range: lambda n: f"range({text(n.start)}, {text(n.end)})",
    fm.Subscript: lambda n: f"{text(n.variable)}[{_listed(n.subscripts, ', ')}]",
    fm.ArrayLength: lambda n: f"len_at({text(n.array)}, {n.axis})",
    fm.AndOp: _logical,
    fm.OrOp: _logical,
    fm.XorOp: _logical,
}
for _unary in (fm.LnOp, fm.Log2Op, fm.Log10Op, fm.CeilOp, fm.FloorOp, fm.AbsOp):
    _TEXT[_unary] = lambda n: f"{n._fname}({text(n.operand)})"
for _comparison in (fm.EqualOp, fm.NotEqualOp, fm.LessThanOp, fm.LessThanEqualOp, fm.GreaterThanOp,
                    fm.GreaterThanEqualOp):
    _TEXT[_comparison] = lambda n: f"{text(n.left)} {n._symbol} {text(n.right)}"
