"""Shared by every test directory: pytest puts this directory on sys.path for this file,
so helpers kept here (reference_polyform) import by their plain module name."""
