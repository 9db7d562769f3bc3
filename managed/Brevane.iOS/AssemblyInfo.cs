using System.Reflection;

[assembly: AssemblyTitle ("Brevane.iOS")]
[assembly: AssemblyDescription ("The managed runtime of the Brevane kit: the bridge between managed code and Objective-C.")]
[assembly: AssemblyVersion ("1.0.0.0")]
