import numpy as np
import pytest

import formara as fm


def test_record_holds_the_very_objects_given():
    solution = {"x": [(([0, 2],), [1, 1], (3,)), ((), [], (3,))]}
    counts = [1, 1]
    r = fm.Record(solution=solution, num_occurrences=counts)
    assert r.solution is solution and r.num_occurrences is counts
    assert r.solution["x"][0] is solution["x"][0]
    assert len(r) == 2 and "x" in repr(r)


def test_evaluation_keeps_given_fields_and_leaves_the_rest_none():
    obj = np.array([1.0, 2.0])
    viol = {"c": [np.float64(0.0), np.float64(1.5)]}
    full = fm.Evaluation(energy=[-1.0, -2.0], objective=obj, constraint_violations=viol,
                         constraint_forall={"c": np.array([[0], [1]])}, constraint_values=[{}, {}],
                         penalty={"p": [0, 1.0]})
    assert full.objective is obj and full.constraint_violations is viol
    assert full.energy == [-1.0, -2.0] and full.penalty == {"p": [0, 1.0]} and full.constraint_values == [{}, {}]
    short = fm.Evaluation(objective=[3.0], constraint_violations={})
    assert (short.energy, short.constraint_forall, short.constraint_values, short.penalty) == (None,) * 4
    with pytest.raises(TypeError):
        fm.Evaluation(objective=[1.0])
    with pytest.raises(TypeError):
        fm.Evaluation([1.0], {})  # keywords only, so fields cannot be swapped by position
    assert "objective" in repr(full)


def test_measuring_time_and_sample_set_accept_reassignment():
    mt = fm.MeasuringTime()
    assert mt.solve_time is None and mt.system_time is None
    r = fm.Record(solution={}, num_occurrences=[1, 1, 1])
    ev = fm.Evaluation(objective=[0.0, 0.0, 0.0], constraint_violations={})
    ss = fm.SampleSet(record=r, evaluation=ev, measuring_time=mt)
    assert ss.record is r and ss.evaluation is ev and ss.measuring_time is mt and len(ss) == 3
    r2 = fm.Record(solution=r.solution, num_occurrences=[2, 1, 1])
    ev2 = fm.Evaluation(energy=[1, 2, 3], objective=ev.objective, constraint_violations={})
    ss.record, ss.evaluation = r2, ev2
    assert ss.record is r2 and ss.evaluation is ev2
    assert isinstance(fm.SampleSet(record=r, evaluation=ev).measuring_time, fm.MeasuringTime)
    assert "SampleSet" in repr(ss)
