"""The module itself: version, exceptions."""
import morvek

print("morvek", morvek.__version__)
print(morvek.__doc__)
print("errors are raised as", morvek.MorvekError.__module__ + "." + morvek.MorvekError.__name__,
      "and", morvek.exceptions.MorvekLoadProjectError.__name__)
