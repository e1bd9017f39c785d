"""The benchmarks, run as modules from the repository's root so that they
import the support package testkit: `python -m bench.run`."""
