"""formara: the modeling library (placeholder until the library lands)."""
