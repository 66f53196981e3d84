"""The program starts an add-on's sidecar as `python -m uvicorn app:app
--port P --host H` in the add-on's folder. In the tests' environment this
package is that `uvicorn`: it runs the folder's app.py (the fake
controller the test handed the program as the add-on's file set) as a
script with the same options."""
import runpy
import sys

sys.argv = ["app.py"] + [argument for argument in sys.argv[1:] if argument != "app:app"]
runpy.run_path("app.py", run_name="__main__")
