"""README.md as a newcomer reads it: every Python example runs and prints
what its comments say, and the commands and the version it gives are the
project's own.

An example line that ends in a comment claims its value: the comment starts
with that value (a number, True/False or a list, rounded as written), and
"(complex64)" after it claims the dtype. Other words in the comment are for
the reader."""
import ast
import io
import pathlib
import re
import tokenize
import warnings

import numpy as np
import pytest

import velmora

ROOT = pathlib.Path(__file__).resolve().parents[1]
README = (ROOT / "README.md").read_text()


def python_examples():
    """(line number, source) of every ```python block."""
    for match in re.finditer(r"^```python\n(.*?)^```$", README, re.M | re.S):
        yield README.count("\n", 0, match.start()) + 2, match.group(1)


def comments(source):
    """The trailing comment of each line, by line number."""
    found = {}
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            found[token.start[0]] = token.string[1:].strip()
    return found


def claimed(comment):
    """The value a comment starts with, and the text that writes it."""
    if comment.startswith("["):
        text = comment[: comment.index("]") + 1]
    else:
        text = re.match(r"[^\s:,]+", comment).group(0)
    return ast.literal_eval(text), text


def tolerance(text):
    """Half a unit of the last digit written."""
    decimals = max((len(d) for d in re.findall(r"\.(\d+)", text)), default=0)
    return 0.5 * 10.0**-decimals


def checks():
    for first_line, source in python_examples():
        tree = ast.parse(source)
        notes = comments(source)
        for statement in tree.body:
            note = notes.get(statement.end_lineno)
            yield first_line, source, statement, note


def run_example(source):
    """Runs one example, returning the value of each commented expression
    statement by line."""
    namespace = {}
    values = {}
    tree = ast.parse(source)
    notes = comments(source)
    with warnings.catch_warnings():
        # scipy's cast of the DC bound's complex64 amount, as the README says.
        warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
        for statement in tree.body:
            if isinstance(statement, ast.Expr) and statement.end_lineno in notes:
                code = compile(ast.Expression(statement.value), "README.md", "eval")
                values[statement.end_lineno] = eval(code, namespace)
            else:
                exec(compile(ast.Module([statement], []), "README.md", "exec"), namespace)
    return values, notes


EXAMPLES = list(python_examples())


@pytest.mark.parametrize("first_line, source", EXAMPLES, ids=[f"line {line}" for line, _ in EXAMPLES])
def test_examples_print_what_the_readme_says(first_line, source):
    values, notes = run_example(source)
    assert values, "an example with nothing checked"
    for line, value in values.items():
        where = f"README.md line {first_line + line - 1}: {notes[line]}"
        expected, text = claimed(notes[line])
        if isinstance(expected, bool):
            assert isinstance(value, (bool, np.bool_)) and value == expected, (where, value)
            continue
        actual = np.asarray(value)
        if isinstance(expected, list) and expected and isinstance(expected[0], bool):
            assert value == expected, (where, value)
            continue
        assert actual.shape == np.shape(expected), (where, value)
        assert np.allclose(actual, expected, rtol=0, atol=tolerance(text)), (where, value)
        if "(complex64)" in notes[line]:
            assert actual.dtype == np.complex64, where


def test_every_example_line_with_a_comment_is_checked():
    # A comment on a line that is not an expression would be a claim no
    # test reads.
    for first_line, source, statement, note in checks():
        if note is not None:
            assert isinstance(statement, ast.Expr), f"README.md line {first_line + statement.lineno - 1}"


def test_the_commands_are_the_projects():
    assert '    pip install ".[examples,test]"\n' in README
    assert "    python examples/rate_curves.py\n    python -m pytest\n" in README
    # CI runs the test command as the README writes it.
    command = 'pip install ".[test]" && python -m pytest'
    assert command in README and command in (ROOT / ".ci" / "run").read_text()


def test_the_docs_build_with_the_readmes_command():
    command = 'pip install ".[docs]" && sphinx-build -W -b html docs docs/_build/html'
    assert f"    {command}\n" in README and command in (ROOT / ".ci" / "run").read_text()


def test_version_is_pyprojects():
    pyproject = (ROOT / "pyproject.toml").read_text()
    (version,) = re.findall(r'^version = "([^"]+)"$', pyproject, re.M)
    assert velmora.__version__ == version
    # The citation names the same version.
    assert re.findall(r'^version: "([^"]+)"$', (ROOT / "CITATION.cff").read_text(), re.M) == [version]


def test_links_reach_the_repositorys_files():
    # Relative links of the README, and relative project URLs of
    # pyproject.toml, name files of the repository (an anchor after '#' is
    # the page's).
    pyproject = (ROOT / "pyproject.toml").read_text()
    urls = pyproject[pyproject.index("[project.urls]"):].split("\n[", 1)[0]
    targets = re.findall(r"\]\(([^)#]+)(?:#[^)]*)?\)", README) + re.findall(r'^\w+ = "([^"]+)"$', urls, re.M)
    relative = [target for target in targets if "://" not in target]
    assert relative
    for target in relative:
        assert (ROOT / target).exists(), target
