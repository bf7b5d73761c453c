"""The command line that bench/measure.py's `run_peer` gives every program it times
(bench/peers.py, bench/pools.py): kept light, since the import is timed with them."""

import argparse


def parse(description, programs, argv=None):
    """The program, IN, OUT, the step (an int where it is whole, as the command names
    its outputs), the jobs and the launch time."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("program", choices=programs)
    parser.add_argument("in_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--step", type=float, default=30)
    parser.add_argument("--jobs", type=int, required=True)
    parser.add_argument("--launched", type=float, default=None, help="time.time() at the launch")
    args = parser.parse_args(argv)
    if args.step == int(args.step):
        args.step = int(args.step)
    return args
