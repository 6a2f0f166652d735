"""The process a measurement runs in, started by the parent with one build's module on its
path; prints one JSON line.

    python -m opcheck.worker family BACKEND NAME [--calls N] [--warmup W] [--first-only]
    python -m opcheck.worker time BACKEND [--min-cpu S] [--only NAME ...]
    python -m opcheck.worker corpus BACKEND OUT.npz [--tiny]
"""
import argparse
import json
import sys


def main(argv=None):
    p = argparse.ArgumentParser(prog="opcheck.worker")
    sub = p.add_subparsers(dest="what", required=True)
    f = sub.add_parser("family")
    f.add_argument("backend")
    f.add_argument("name")
    f.add_argument("--calls", type=int, default=None)
    f.add_argument("--warmup", type=int, default=None)
    f.add_argument("--first-only", action="store_true")
    t = sub.add_parser("time")
    t.add_argument("backend")
    t.add_argument("--min-cpu", type=float, default=0.2)
    t.add_argument("--only", nargs="*", default=None)
    c = sub.add_parser("corpus")
    c.add_argument("backend")
    c.add_argument("out")
    c.add_argument("--tiny", action="store_true")
    args = p.parse_args(argv)

    if args.what == "family":
        from opcheck import families, measure

        calls = args.calls if args.calls is not None else families.BY_NAME[args.name].calls[args.backend]
        out = measure.measure_family(args.backend, args.name, calls, args.warmup, args.first_only)
    elif args.what == "time":
        from opcheck import timing

        out = timing.time_cases(args.backend, args.min_cpu, args.only)
    else:
        from opcheck import corpus

        out = corpus.run_corpus(args.backend, args.out, args.tiny)
    sys.stdout.write(json.dumps(out) + "\n")


if __name__ == "__main__":
    main()
