"""python -m velmora.study"""
import sys

from velmora.study.command import main

if __name__ == "__main__":
    sys.exit(main())
