"""Types from the stubs shipped beside the extension modules.

The extension modules carry the docstrings and plain text signatures
(``__text_signature__``); the typed stubs ``velkor/_*.pyi`` carry the argument
and result types. autodoc reads the first; this extension adds the second:

- every function documented from a module that has a stub gets the stub's
  signature, with the stub's private type aliases spelt out (of a set of
  overloads, the last, most general one);
- an empty module docstring is replaced by the stub's;
- ``.. stub-class:: velkor._framelines.AtomColumns`` documents a class that
  exists only in a stub (a ``TypedDict`` for type checkers), with the
  docstring of each field.
"""

from __future__ import annotations

import ast
import copy
import functools
import importlib.util
import inspect
import pathlib

from sphinx.util.docutils import SphinxDirective


class Stub:
    """One parsed stub: its docstring, functions, classes and type aliases."""

    def __init__(self, source: str):
        self.tree = ast.parse(source)
        self.docstring = ast.get_docstring(self.tree) or ""
        self.aliases = {
            node.target.id: node.value
            for node in self.tree.body
            if isinstance(node, ast.AnnAssign)
            and isinstance(node.target, ast.Name)
            and ast.unparse(node.annotation) == "TypeAlias"
        }
        self.functions: dict[str, ast.FunctionDef] = {}
        self.classes: dict[str, ast.ClassDef] = {}
        for node in self.tree.body:
            if isinstance(node, ast.FunctionDef):
                self.functions[node.name] = node  # the last of a set of overloads
            elif isinstance(node, ast.ClassDef):
                self.classes[node.name] = node

    def spell_out(self, node: ast.AST) -> str:
        """The annotation `node` as text, with the private aliases replaced by
        what they stand for."""
        aliases = self.aliases

        class Expand(ast.NodeTransformer):
            def visit_Name(self, name):
                if name.id in aliases:
                    return self.visit(copy.deepcopy(aliases[name.id]))
                return name

        return ast.unparse(Expand().visit(copy.deepcopy(node)))

    def signature(self, function: str) -> tuple[str, str]:
        """The parameter list and the return annotation of `function`."""
        node = self.functions[function]
        arguments = node.args
        parameters = []
        defaults = [None] * (len(arguments.args) - len(arguments.defaults)) + arguments.defaults
        for argument, default in zip(arguments.args, defaults):
            text = argument.arg
            if argument.annotation is not None:
                text += ": " + self.spell_out(argument.annotation)
            if default is not None:
                text += " = " + ast.unparse(default)
            parameters.append(text)
        returns = self.spell_out(node.returns) if node.returns is not None else ""
        return "(" + ", ".join(parameters) + ")", returns

    def class_lines(self, name: str, module: str) -> list[str]:
        """reStructuredText of a stub class: its docstring, then each annotated
        field with its type and the docstring that follows it."""
        node = self.classes[name]
        lines = [f".. py:class:: {name}", f"   :module: {module}", ""]
        lines += ["   " + line for line in (ast.get_docstring(node) or "").splitlines()] + [""]
        body = node.body
        for index, field in enumerate(body):
            if not (isinstance(field, ast.AnnAssign) and isinstance(field.target, ast.Name)):
                continue
            lines += [f"   .. py:attribute:: {field.target.id}", f"      :type: {self.spell_out(field.annotation)}", ""]
            following = body[index + 1] if index + 1 < len(body) else None
            if isinstance(following, ast.Expr) and isinstance(following.value, ast.Constant):
                lines += ["      " + line for line in inspect.cleandoc(following.value.value).splitlines()] + [""]
        return lines


@functools.cache
def stub_of(module: str) -> Stub | None:
    """The stub beside the installed module `module`, if it has one."""
    try:
        module_spec = importlib.util.find_spec(module)
    except (ImportError, ValueError):
        return None
    if module_spec is None or module_spec.origin is None:
        return None
    path = pathlib.Path(module_spec.origin).with_name(module.rpartition(".")[2] + ".pyi")
    return Stub(path.read_text(encoding="utf-8")) if path.is_file() else None


def typed_signature(app, what, name, obj, options, signature, return_annotation):
    module, _, function = name.rpartition(".")
    stub = stub_of(module) if what == "function" else None
    if stub is None or function not in stub.functions:
        return None
    return stub.signature(function)


def module_docstring(app, what, name, obj, options, lines):
    if what == "module" and not "".join(lines).strip() and (stub := stub_of(name)) is not None:
        lines[:] = stub.docstring.splitlines() + [""]


class StubClass(SphinxDirective):
    """``.. stub-class:: module.Class``: a class known only to the module's stub."""

    required_arguments = 1

    def run(self):
        module, _, name = self.arguments[0].rpartition(".")
        stub = stub_of(module)
        if stub is None or name not in stub.classes:
            raise self.error(f"no class {name} in the stub of {module}")
        return self.parse_text_to_nodes("\n".join(stub.class_lines(name, module)))


def setup(app):
    app.connect("autodoc-process-signature", typed_signature)
    app.connect("autodoc-process-docstring", module_docstring)
    app.add_directive("stub-class", StubClass)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
