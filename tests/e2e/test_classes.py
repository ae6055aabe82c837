"""Prints "<module>.<class>" for every class in the given test files that defines a test
method of its own, one per line: the end-to-end test entries CMake registers."""
import ast
import pathlib
import sys

for name in sys.argv[1:]:
    path = pathlib.Path(name)
    tree = ast.parse(path.read_text(), filename=name)
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and any(
            isinstance(f, ast.FunctionDef) and f.name.startswith("test") for f in node.body
        ):
            print(f"{path.stem}.{node.name}")
