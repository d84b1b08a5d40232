"""Reads the medians of a Google Benchmark JSON output (--benchmark_out with
repetitions): one run per benchmark, keyed by its name and its arguments'
values, in order. A run named "Ours/N:1000/page:0/desc:1" has the key
("Ours", 1000, 0, 1)."""
import json


def load_medians(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    medians = {}
    for run in runs:
        if run.get("aggregate_name", "median") != "median":
            continue
        name, *args = run["run_name"].split("/")
        medians[(name, *(int(arg.split(":")[1]) for arg in args))] = run
    return medians
