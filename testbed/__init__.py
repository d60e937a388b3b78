"""Sondrel's test bed: BOINC clients (Debian's, or one in a root of its own) on a private data
directory and a loopback port, the demo projects and tasks they run, the project's servers, and
the processes behind them, each started bounded in time and stopped by its PID.

Python's standard library only, so that every job script can run it with Debian's python3.
"""
