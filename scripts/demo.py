"""A first look at pydravent on the default (WebGPU) device."""
import numpy as np

import pydravent as pd

dev = pd.Device()  # "wgpu" by default; Device("cuda") on a machine with an NVIDIA driver
print("device backend:", dev.backend_name)

a = pd.Array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], dev)
print("a:", a.tolist(), "shape", a.shape)

m = a.reshape([2, 3])
print("reshaped:", m.shape, "len", m.len)

x = pd.Array.from_numpy(np.linspace(0.0, 1.0, 5, dtype=np.float32), dev)
print("from NumPy and back:", x.to_numpy())

z = pd.Array.zeros(4, dev)
print("zeros:", z.tolist())
