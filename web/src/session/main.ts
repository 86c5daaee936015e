// Error reporting comes first, before any page code runs.
import '../shared/report';
import '../shared/styles';
import { mount } from 'svelte';
import Session from './Session.svelte';
import './session.css';

mount(Session, { target: document.getElementById('app')! });
