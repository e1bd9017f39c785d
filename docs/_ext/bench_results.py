"""The ``bench-results`` directive: every results file that a glob names,
rendered as its tables, each headed by the command and the machine that
measured it.

    ```{bench-results} ../bench/results/run.json ../bench/results/*.json
    ```

Each argument is a glob relative to the page; the files come in the order
the arguments name them, each once. With no file matching, the page says so
(the results are committed by whoever runs the benchmarks)."""
from __future__ import annotations

import pathlib

from docutils import nodes
from sphinx.util.docutils import SphinxDirective

import benchtables


def _paragraph(*children: nodes.Node) -> nodes.paragraph:
    paragraph = nodes.paragraph()
    paragraph.extend(children)
    return paragraph


def _table(table: benchtables.Table) -> nodes.table:
    node = nodes.table(classes=["bench-table"])
    group = nodes.tgroup(cols=len(table.columns))
    node += group
    for _ in table.columns:
        group += nodes.colspec(colwidth=1)
    head = nodes.thead()
    body = nodes.tbody()
    group += head
    group += body
    for section, lines in ((head, [table.columns]), (body, table.rows)):
        for line in lines:
            row = nodes.row()
            for text in line:
                row += nodes.entry("", _paragraph(nodes.Text(text)))
            section += row
    return node


class BenchResults(SphinxDirective):
    required_arguments = 1
    optional_arguments = 20
    has_content = False

    def paths(self) -> list[pathlib.Path]:
        found: list[pathlib.Path] = []
        for argument in self.arguments:
            _, absolute = self.env.relfn2path(argument)
            pattern = pathlib.Path(absolute)
            found += [path for path in sorted(pattern.parent.glob(pattern.name)) if path not in found]
        return found

    def run(self) -> list[nodes.Node]:
        paths = self.paths()
        if not paths:
            return [_paragraph(nodes.emphasis(text="No benchmark results are committed yet."))]
        out: list[nodes.Node] = []
        for path in paths:
            self.env.note_dependency(str(path))
            try:
                results = benchtables.load(path)
            except ValueError as error:
                raise self.error(str(error)) from None
            out.append(_paragraph(nodes.Text("Command: "), nodes.literal(text=results.command),
                                  nodes.Text(f" ({results.source})")))
            out.append(_paragraph(nodes.Text(results.setting)))
            for table in results.tables:
                if table.title:
                    out.append(_paragraph(nodes.strong(text=table.title)))
                out.append(_table(table))
                if table.notes:
                    out.append(_paragraph(nodes.Text(table.notes)))
        return out


def setup(app):  # type: ignore[no-untyped-def]
    app.add_directive("bench-results", BenchResults)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
