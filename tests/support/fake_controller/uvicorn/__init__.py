"""Stands in for uvicorn in a test environment of the image-generation add-on: see __main__."""
