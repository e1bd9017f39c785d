"""The rate-curve study of examples/rate_curves.py: its numbers against direct
calls, the same numbers from every runner, the command line and the type check."""
import importlib.util
import pathlib
import subprocess
import sys
import warnings

import numpy as np
import pytest

import velmora.rates
import velmora.sundrel

threadpoolctl = pytest.importorskip("threadpoolctl")

ROOT = pathlib.Path(__file__).resolve().parents[1]
SCRIPT = ROOT / "examples" / "rate_curves.py"
HELPERS, DRAWS, BUDGETS, SEED = 1, 2, [0.0, 1.5], 7


@pytest.fixture(scope="module")
def rc():
    # Imported under its own name so that worker processes can find it by name.
    sys.path.insert(0, str(SCRIPT.parent))
    try:
        script_spec = importlib.util.spec_from_file_location("rate_curves", SCRIPT)
        module = importlib.util.module_from_spec(script_spec)
        sys.modules["rate_curves"] = module
        script_spec.loader.exec_module(module)
        yield module
    finally:
        sys.modules.pop("rate_curves", None)
        sys.path.remove(str(SCRIPT.parent))


def direct_means(rc):
    """Mean rates per budget from the velmora functions called here."""
    means = []
    for budget in BUDGETS:
        rows = []
        for instance in rc.draw_instances(HELPERS, DRAWS, SEED):
            h, s = instance.v_channel, instance.nda_interf
            with threadpoolctl.threadpool_limits(limits=1, user_api="blas"), warnings.catch_warnings():
                warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
                ga = velmora.sundrel.opt_ga(h, s, budget)
                dc = velmora.sundrel.opt_dc(h, s, budget)
                rows.append([velmora.rates.rate_ub(h, s, budget), velmora.rates.rate_bc(h, s, budget),
                             velmora.sundrel.rate_opt_ga(h, s, ga), velmora.sundrel.rate_opt_dc(h, s, dc)])
        means.append([float(np.mean([row[k] for row in rows])) for k in range(4)])
    return means


@pytest.fixture(scope="module")
def expected(rc):
    return direct_means(rc)


def local_runner(rc):
    return lambda instances, budgets: rc.run_local(instances, budgets, workers=2)


def dask_runner(rc):
    distributed = pytest.importorskip("distributed")

    def runner(instances, budgets):
        # One thread: the per-task BLAS limit is process-wide.
        with distributed.LocalCluster(processes=False, n_workers=1, threads_per_worker=1,
                                      dashboard_address=None) as cluster, \
                distributed.Client(cluster) as client:
            yield from rc.run_dask(client, instances, budgets)
    return runner


class TestStudy:
    @pytest.mark.parametrize("make_runner", [local_runner, dask_runner], ids=["processes", "dask"])
    def test_csv_holds_the_means_of_direct_calls(self, rc, expected, make_runner, tmp_path):
        means = rc.study(HELPERS, DRAWS, BUDGETS, SEED, make_runner(rc))
        path = str(tmp_path / "curves.csv")
        rc.write_csv(path, BUDGETS, means)
        budgets, read = rc.read_csv(path)
        assert budgets == BUDGETS
        assert [list(r) for r in read] == expected
        assert (tmp_path / "curves.csv").read_text().splitlines()[0] == ",".join(rc.COLUMNS)

    def test_draws_follow_their_own_seeds(self, rc):
        first = rc.draw_instances(2, 3, SEED)
        again = rc.draw_instances(2, 5, SEED)[:3]
        for a, b in zip(first, again):
            assert np.array_equal(a.v_channel, b.v_channel) and np.array_equal(a.nda_interf, b.nda_interf)
        assert not np.array_equal(first[0].v_channel, first[1].v_channel)
        sigma = first[0].nda_interf
        assert np.allclose(sigma, sigma.conj().T) and np.linalg.eigvalsh(sigma).min() > -1e-12

    @pytest.mark.parametrize("budget, ub, bc", [(0, 0, 0), (2, 2, 2)])
    def test_integer_rates_count(self, rc, budget, ub, bc):
        # h_0 = 0: the base station's own rate clamps to the integer 0, and
        # an integer budget flows through the upper bound unchanged.
        instance = rc.Instance(np.array([0.0, 2.0], dtype=complex), np.zeros((2, 2), dtype=complex))
        h, s = instance.v_channel, instance.nda_interf
        assert type(velmora.rates.rate_ub(h, s, budget)) is int
        assert type(velmora.rates.rate_bc(h, s, budget)) is int
        rates = rc.evaluate(instance, budget)
        assert (rates.rate_ub, rates.rate_bc) == (ub, bc)
        assert all(type(r) is float for r in rates)

    @pytest.mark.parametrize(
        "draw, budget", [(None, 2.0), (1, 2.0), (2, 2.5), (3, 0.5), (3, 2.0)])
    def test_distributed_compression_gains_only_with_bits_sent(self, rc, draw, budget):
        # What the descriptions of a set of helpers add reaches the base
        # station through the bits that set sends: the DC rate is at most the
        # GA rate without their descriptions plus those bits, for every set.
        # A description counted by rate_ga but never sent breaks this.
        if draw is None:
            h, s = np.array([1.0, 1.0, 0.5]), np.zeros((3, 3))
        else:
            instance = rc.draw_instances(2, 4, 2024)[draw]
            h, s = instance.v_channel, instance.nda_interf
        with threadpoolctl.threadpool_limits(limits=1, user_api="blas"), warnings.catch_warnings():
            warnings.simplefilter("ignore", np.exceptions.ComplexWarning)
            result = velmora.sundrel.opt_dc(h, s, budget)
            d_ga = velmora.sundrel.rate_opt_ga(h, s, velmora.sundrel.opt_ga(h, s, budget))
        d_dc = velmora.sundrel.rate_opt_dc(h, s, result)
        v_dc_bits, v_ga_bits = result.x[:2], result.x[2:4]
        for members in ([0], [1], [0, 1]):
            without = v_ga_bits.copy()
            without[members] = 0
            assert d_dc <= velmora.rates.rate_ga(h, s, without) + v_dc_bits[members].sum() + 1e-4
        assert d_dc >= d_ga

    def test_a_missing_result_is_an_error(self, rc):
        rates = rc.Rates(1.0, 1.0, 1.0, 1.0)
        with pytest.raises(RuntimeError, match=r"\(1, 0\)"):
            rc.collect([((0, 0), rates)], 2, 1)


def test_command_line_writes_csv_and_plot(tmp_path):
    pytest.importorskip("matplotlib")
    pytest.importorskip("tqdm")
    out = tmp_path / "curves"
    subprocess.run([sys.executable, str(SCRIPT), "--helpers", "1", "--draws", "2", "--budgets", "0", "1",
                    "--workers", "2", "--out", str(out)], check=True, capture_output=True, cwd=tmp_path)
    assert (tmp_path / "curves.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    lines = (tmp_path / "curves.csv").read_text().splitlines()
    assert len(lines) == 3 and lines[1].startswith("0.0,")


def test_examples_type_check():
    pytest.importorskip("mypy")
    # pyproject.toml names the files and the strictness.
    result = subprocess.run([sys.executable, "-m", "mypy"], capture_output=True, text=True, cwd=ROOT)
    assert result.returncode == 0, result.stdout + result.stderr
